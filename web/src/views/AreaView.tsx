import { ViewFrame } from './ViewFrame';

export default function AreaView() {
  return <ViewFrame id="area" />;
}
