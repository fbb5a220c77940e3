import { ViewFrame } from './ViewFrame';

export default function WorkersView() {
  return <ViewFrame id="workers" />;
}
