import { ViewFrame } from './ViewFrame';

export default function ProjectView() {
  return <ViewFrame id="metadata" />;
}
